"""Cross-sectional row statistics: moments, sums, norms, extremes, counts,
median and percentiles."""

import math

import numpy as np
import pytest

from brindlecap.functions.rotations import _kernels_22 as mo
from brindlecap.functions.rotations import _kernels_37 as qu

from .conftest import INF, NAN, assert_bits_equal, call, canonical, direct


def left_sum(values):
    s = 0.0
    for v in values:
        s += v
    return s


def mean(v):
    return left_sum(v) / len(v)


def std(v):
    if len(v) < 2:
        return None
    m = mean(v)
    return math.sqrt(left_sum([(a - m) * (a - m) for a in v]) / (len(v) - 1))


def skew(v):
    c = len(v)
    if c < 3:
        return None
    m = mean(v)
    m2 = left_sum([(a - m) * (a - m) for a in v])
    m3 = left_sum([(a - m) * (a - m) * (a - m) for a in v])
    if m2 == 0:
        return None
    var = m2 / c
    return math.sqrt((c - 1) * c) / (c - 2) * ((m3 / c) / (math.sqrt(var) * var))


def kurt(v):
    c = len(v)
    if c < 4:
        return None
    m = mean(v)
    m2 = left_sum([(a - m) * (a - m) for a in v])
    m4 = left_sum([(a - m) * (a - m) * (a - m) * (a - m) for a in v])
    if m2 == 0:
        return None
    var = m2 / c
    g = (m4 / c) / (var * var) - 3.0
    return ((c - 1) / ((c - 3) * (c - 2))) * (g * (c + 1) + 6.0)


def balance(v):
    p = sum(1 for a in v if a > 0)
    q = sum(1 for a in v if a < 0)
    return None if p + q == 0 else (p - q) / (p + q)


def first_extreme(v, better):
    r = v[0]
    for a in v[1:]:
        if better(a, r):
            r = a
    return r


STATS = {
    "latitudinal_moments_6e9389": mean,
    "latitudinal_moments_1a0c3a": std,
    "latitudinal_moments_d1bf03": skew,
    "latitudinal_moments_773f76": kurt,
    "latitudinal_moments_e6238c": left_sum,
    "latitudinal_moments_19d501": lambda v: first_extreme(v, lambda a, r: a > r),
    "latitudinal_moments_d82829": lambda v: first_extreme(v, lambda a, r: a < r),
    "latitudinal_moments_c573d5": lambda v: float(len(v)),
    "latitudinal_moments_b70934": lambda v: float(sum(1 for a in v if a != 0)),
    "latitudinal_moments_058f8c": balance,
    "latitudinal_moments_cdd534": lambda v: left_sum([abs(a) for a in v]),
    "latitudinal_moments_447ea6": lambda v: math.sqrt(left_sum([a * a for a in v])),
    "latitudinal_moments_f42701": lambda v: left_sum([abs(a) for a in v]),
    "latitudinal_moments_9394bd": lambda v: left_sum([a * a for a in v]),
}


def ref_stat(name, x):
    v = [a for a in x.tolist() if not math.isnan(a)]
    s = STATS[name](v) if v else None
    out = np.full(x.size, NAN)
    if s is not None:
        out[~np.isnan(x)] = s
    return canonical(out)


@pytest.mark.parametrize("name", list(STATS))
@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 7, 64])
def test_statistics_match_reference(rng, name, n):
    for _ in range(5):
        x = np.round(rng.normal(0, 3, n), 1)
        x[rng.random(n) < 0.2] = NAN
        x[rng.random(n) < 0.1] = 0.0
        assert_bits_equal(direct(getattr(mo, name)(), x), ref_stat(name, x), name)


ROW = np.array([1.0, -2.0, NAN, 3.0, 0.0])


@pytest.mark.parametrize("name, value", [
    ("latitudinal_moments_e6238c", 2.0),
    ("latitudinal_moments_9394bd", 14.0),
    ("latitudinal_moments_f42701", 6.0),
    ("latitudinal_moments_cdd534", 6.0),
    ("latitudinal_moments_447ea6", 3.7416573867739413),
    ("latitudinal_moments_19d501", 3.0),
    ("latitudinal_moments_d82829", -2.0),
    ("latitudinal_moments_c573d5", 4.0),
    ("latitudinal_moments_b70934", 3.0),
    ("latitudinal_moments_058f8c", 0.3333333333333333),
])
def test_worked_row_of_sums_and_counts(name, value):
    got = call(getattr(mo, name)(), ROW)
    assert_bits_equal(got, canonical([value, value, NAN, value, value]), name)


@pytest.mark.parametrize("values, expected", [
    ([2, 4], (3.0, 1.4142135623730951, None, None)),
    ([1, 2, 3], (2.0, 1.0, 0.0, None)),
    ([1, 2, 3, 4], (2.5, 1.2909944487358056, 0.0, -1.200000000000001)),
    ([1, 2, NAN, 3, 4, 10], (4.0, 3.5355339059327378, 1.6970562748477138, 3.152000000000001)),
    ([5, 5, 5, 5], (5.0, 0.0, None, None)),
    ([0.1, 0.1, 0.1], (0.10000000000000002, 1.6996749443881478e-17, -2.449489742783178, None)),
])
def test_worked_moments(values, expected):
    """Near-constant rows keep their exact-zero test: 0.1, 0.1, 0.1 has tiny
    non-zero deviations from the rounded mean, so its skewness is a number."""
    x = np.array(values, dtype=float)
    names = ["latitudinal_moments_6e9389", "latitudinal_moments_1a0c3a",
             "latitudinal_moments_d1bf03", "latitudinal_moments_773f76"]
    for name, value in zip(names, expected):
        got = call(getattr(mo, name)(), x)
        if value is None:
            assert np.isnan(got).all(), name
        else:
            exp = np.where(np.isnan(x), NAN, value)
            assert_bits_equal(got, canonical(exp), name)


def test_signed_zero_extremes_and_zero_rows():
    mx, mn = mo.latitudinal_moments_19d501(), mo.latitudinal_moments_d82829()
    assert math.copysign(1, direct(mx, [-0.0, 0.0])[0]) == -1
    assert math.copysign(1, direct(mx, [0.0, -0.0])[0]) == 1
    assert math.copysign(1, direct(mn, [-0.0, 0.0])[0]) == -1
    zeros = np.zeros(3)
    assert np.isnan(direct(mo.latitudinal_moments_058f8c(), zeros)).all()
    assert (direct(mo.latitudinal_moments_b70934(), zeros) == 0).all()
    assert (direct(mo.latitudinal_moments_c573d5(), zeros) == 3).all()
    assert np.isnan(direct(mo.latitudinal_moments_e6238c(), np.full(3, NAN))).all()


def test_infinities_direct_and_through_protocol():
    m = mo.latitudinal_moments_6e9389()
    assert direct(m, [1.0, INF])[0] == INF
    assert np.isnan(direct(m, [INF, -INF])).all()
    assert_bits_equal(call(m, np.array([1.0, INF, 3.0])), canonical([2.0, NAN, 2.0]))


def nearest_index(m, p):
    pos = (m - 1) * p
    k = int(pos)
    f = pos - k
    if f > 0.5 or (f == 0.5 and k % 2 == 1):
        k += 1
    return max(0, min(k, m - 1))


def ref_order(kind, x, p):
    v = sorted(a for a in x.tolist() if not math.isnan(a))
    out = np.full(x.size, NAN)
    if not v:
        return out
    m = len(v)
    if kind == "median":
        s = v[m // 2] if m % 2 else (v[m // 2 - 1] + v[m // 2]) * 0.5
    elif kind == "linear":
        pos = (m - 1) * p
        k = int(pos)
        s = v[k] + (v[k + 1] - v[k]) * (pos - k) if k + 1 < m else v[k]
    else:
        s = v[nearest_index(m, p)]
    out[~np.isnan(x)] = s
    return canonical(out)


ORDER = [("median", qu.latitudinal_quantile_596e85), ("linear", qu.latitudinal_quantile_715e8a),
         ("nearest", qu.latitudinal_quantile_f77c54)]


@pytest.mark.parametrize("kind, cls", ORDER)
@pytest.mark.parametrize("p", [0.0, 0.1, 0.25, 0.5, 0.9, 1.0])
@pytest.mark.parametrize("n", [1, 2, 3, 4, 6, 17, 18, 101])
def test_order_statistics_match_reference(rng, kind, cls, p, n):
    for _ in range(3):
        # The sort is not stable: keep -0.0 out so that the order statistic's
        # sign is determined.
        x = np.round(rng.normal(0, 3, n)) + 0.0
        x[rng.random(n) < 0.2] = NAN
        op = cls() if kind == "median" else cls(percentile=p)
        assert_bits_equal(direct(op, x), ref_order(kind, x, p), kind)


@pytest.mark.parametrize("cls, p, value", [
    (qu.latitudinal_quantile_596e85, None, 2.5),
    (qu.latitudinal_quantile_715e8a, 0.5, 2.5),
    (qu.latitudinal_quantile_f77c54, 0.5, 3.0),
    (qu.latitudinal_quantile_715e8a, 0.25, 1.75),
    (qu.latitudinal_quantile_f77c54, 0.25, 2.0),
])
def test_worked_order_statistics(cls, p, value):
    op = cls() if p is None else cls(percentile=p)
    got = call(op, np.array([4.0, NAN, 1.0, 3.0, 2.0]))
    assert_bits_equal(got, canonical([value, NAN, value, value, value]))


@pytest.mark.parametrize("bad, shown", [(1.0000001, "1.0000001"), (-0.000001, "-1e-06"),
                                        (NAN, "nan"), (INF, "inf"), (2, "2.0")])
def test_percentile_range(bad, shown):
    for cls in (qu.latitudinal_quantile_715e8a, qu.latitudinal_quantile_f77c54):
        with pytest.raises(ValueError, match=rf"^Percentile {shown} out of valid range \[0, 1\]$"):
            cls(percentile=bad)


def test_percentile_accepted_values():
    for v in (0, 1, -0.0, "0.5"):
        op = qu.latitudinal_quantile_715e8a(None, v)
        assert isinstance(op._percentile, float)
    qu.latitudinal_quantile_596e85(percentile=7)  # ignored by the median


def test_infinities_sorted_to_the_ends_directly():
    got = direct(qu.latitudinal_quantile_596e85(), [INF, 1.0, -INF, 2.0, 3.0])
    assert (got == 2.0).all()


@pytest.mark.parametrize("pattern", ["sorted", "reversed", "equal", "organ", "sawtooth"])
@pytest.mark.parametrize("kind, cls", ORDER)
def test_order_statistics_on_ordered_rows(kind, cls, pattern):
    n = 2001
    x = {
        "sorted": np.arange(n, dtype=float),
        "reversed": np.arange(n, 0, -1, dtype=float),
        "equal": np.full(n, 3.0),
        "organ": np.r_[np.arange(n // 2), np.arange(n - n // 2, 0, -1)].astype(float),
        "sawtooth": (np.arange(n) % 17).astype(float),
    }[pattern]
    for p in (0.0, 0.05, 0.5, 0.95, 1.0):
        op = cls() if kind == "median" else cls(percentile=p)
        assert_bits_equal(direct(op, x), ref_order(kind, x, p), kind)
