"""Cross-sectional ratio and spread families."""

import math

import numpy as np
import pytest

from brindlecap.functions.rotations import _kernels_40 as ra
from brindlecap.functions.rotations import _kernels_45 as sp

from .conftest import INF, NAN, assert_bits_equal, call, canonical, direct


def lsum(v):
    s = 0.0
    for a in v:
        s += a
    return s


def first_min(v):
    r = INF
    for a in v:
        if a < r:
            r = a
    return r


def first_max(v):
    r = -INF
    for a in v:
        if a > r:
            r = a
    return r


def median(v):
    s = sorted(v)
    m = len(s)
    return s[m // 2] if m % 2 else (s[m // 2 - 1] + s[m // 2]) * 0.5


def ref_ratio(which, x):
    v = [a for a in x.tolist() if not math.isnan(a)]
    out = np.full(x.size, NAN)
    n = len(v)
    if n == 0 or (which == 0 and n < 2):
        return out
    mean = lsum(v) / n
    mn, mx, s = first_min(v), first_max(v), lsum(v)
    ok = ~np.isnan(x)
    if which <= 5:
        if which == 5:
            d = math.sqrt(lsum([(a - mean) ** 2 for a in v]) / (n - 1)) if n > 1 else NAN
        else:
            d = [mean, s, mn, mx, median(v)][which]
        if d == 0:
            return out
        out[ok] = x[ok] / d
        return out
    if which == 12:
        num, den = lsum([a for a in v if a > 0]), abs(lsum([a for a in v if a < 0]))
    elif which == 13:
        pos, neg = [a for a in v if a > 0], [a for a in v if a < 0]
        if not neg:
            return out
        num = lsum(pos) / len(pos) if pos else 0.0
        den = abs(lsum(neg) / len(neg))
    else:
        num, den = {6: (mean, mx), 7: (mn, mx), 8: (mn, mean), 9: (mean, median(v)),
                    10: (median(v), mx), 11: (mn, median(v))}[which]
    if den == 0:
        return out
    out[ok] = num / den
    return out


def ref_spread(which, x):
    v = [a for a in x.tolist() if not math.isnan(a)]
    out = np.full(x.size, NAN)
    n = len(v)
    if n == 0:
        return out
    ok = ~np.isnan(x)
    mean, mn, mx, s = lsum(v) / n, first_min(v), first_max(v), lsum(v)
    if which <= 2:
        out[ok] = x[ok] - [median(v), mn, mx][which]
        return out
    if which == 9:
        if mean == 0:
            return out
        r = (mx - mn) / mean
    elif which == 10:
        if s == 0:
            return out
        r = (mx - mn) / s
    else:
        md = median(v)
        r = {3: mx - mn, 4: mx - mean, 5: mean - mn, 6: md - mn, 7: mean - md, 8: mx - md}[which]
    out[ok] = r
    return out


RATIO_NAMES = ["latitudinal_ratio_c0db53", "latitudinal_ratio_0f7ba4", "latitudinal_ratio_9087ee",
               "latitudinal_ratio_85d4f5", "latitudinal_ratio_56d96f", "latitudinal_ratio_40cfc6",
               "latitudinal_ratio_5bbed6", "latitudinal_ratio_d924f7", "latitudinal_ratio_2f3ad8",
               "latitudinal_ratio_ca26f6", "latitudinal_ratio_a79f8c", "latitudinal_ratio_cfa734",
               "latitudinal_ratio_81936a", "latitudinal_ratio_ac3ed8"]
SPREAD_NAMES = ["latitudinal_spread_37def0", "latitudinal_spread_68b355",
                "latitudinal_spread_0027c8", "latitudinal_spread_20af07",
                "latitudinal_spread_985053", "latitudinal_spread_b038ec",
                "latitudinal_spread_81ba8d", "latitudinal_spread_185bcd",
                "latitudinal_spread_04f0cc", "latitudinal_spread_299e81",
                "latitudinal_spread_b6a89b"]


@pytest.mark.parametrize("which", range(14))
@pytest.mark.parametrize("n", [1, 2, 3, 19, 60])
def test_ratio_matches_reference(rng, which, n):
    for _ in range(5):
        x = np.round(rng.normal(0.5, 3, n)) + 0.0
        x[rng.random(n) < 0.2] = NAN
        # A NaN statistic (the std of one value) gives NaN by IEEE arithmetic,
        # whose sign bit is the machine's.
        got = canonical(direct(getattr(ra, RATIO_NAMES[which])(), x))
        assert_bits_equal(got, canonical(ref_ratio(which, x)), RATIO_NAMES[which])


@pytest.mark.parametrize("which", range(11))
@pytest.mark.parametrize("n", [1, 2, 3, 19, 60])
def test_spread_matches_reference(rng, which, n):
    for _ in range(5):
        x = np.round(rng.normal(0.5, 3, n)) + 0.0
        x[rng.random(n) < 0.2] = NAN
        got = direct(getattr(sp, SPREAD_NAMES[which])(), x)
        assert_bits_equal(got, canonical(ref_spread(which, x)), SPREAD_NAMES[which])


@pytest.mark.parametrize("which, x, expected", [
    (0, [2, NAN, 4], [2 / 3, NAN, 4 / 3]),
    (0, [5.0], [NAN]),
    (1, [5.0, NAN], [1.0, NAN]),
    (4, [1, 3, NAN, 2, 4], [0.4, 1.2, NAN, 0.8, 1.6]),
    (2, [1, -0.0, 3], [NAN, NAN, NAN]),
    (5, [1, 2, 3], [1, 2, 3]),
    (12, [1, 2], [NAN, NAN]),
    (12, [0, -2, -3], [0.0, 0.0, 0.0]),
    (13, [4, 2, -1, -3, NAN], [1.5, 1.5, 1.5, 1.5, NAN]),
])
def test_ratio_worked(which, x, expected):
    got = call(getattr(ra, RATIO_NAMES[which])(), np.array(x, float))
    assert_bits_equal(got, canonical(expected))


def test_spread_worked():
    x = np.array([1.0, 2, 6, NAN])
    for which, value in ((7, 1.0), (8, 4.0), (5, 2.0), (9, 5 / 3), (10, 5 / 9)):
        assert_bits_equal(call(getattr(sp, SPREAD_NAMES[which])(), x),
                          canonical([value, value, value, NAN]))
    assert_bits_equal(call(sp.latitudinal_spread_37def0(), np.array([3.0, 1, 4, 2])),
                      [0.5, -1.5, 1.5, -0.5])
    assert np.isnan(call(sp.latitudinal_spread_b6a89b(), np.array([-1.0, 1.0]))).all()
    assert_bits_equal(call(sp.latitudinal_spread_20af07(), np.array([-1.0, 1.0])), [2.0, 2.0])
    got = direct(sp.latitudinal_spread_0027c8(), [1.0, INF])
    assert got[0] == -INF and np.isnan(got[1])
    assert np.isnan(direct(ra.latitudinal_ratio_0f7ba4(), [INF, -INF])).all()


def test_factory_layout_and_references():
    cls = ra.latitudinal_ratio_56d96f
    assert list(vars(cls))[:6] == ["__module__", "_name", "arity", "compute", "batch_reference",
                                   "_batch_reference_suffix"]
    assert cls._batch_reference_suffix == "median_ratio"
    assert cls.compute.__defaults__ == (4,) and cls.compute.__kwdefaults__ is None
    assert cls.compute.__qualname__ == "_make_latitudinal_ratio_rotation.<locals>.compute"
    assert cls.batch_reference is ra._batch_reference_1
    assert ra._BATCH_REFERENCE_SUFFIXES_1[13] == "mean_by_side_ratio"
    assert sp._BATCH_REFERENCE_SUFFIXES_1[10] == "min_max_sum_range"
    made = sp._make_latitudinal_spread_rotation("Mine", "my_rotation", 3)
    assert made._name == "my_rotation" and made.__name__ == "Mine"
    assert_bits_equal(call(made(), np.array([1.0, 4.0])), [3.0, 3.0])


@pytest.mark.parametrize("mod, factory, count", [
    (ra, "_make_latitudinal_ratio_rotation", 14),
    (sp, "_make_latitudinal_spread_rotation", 11),
])
def test_index_outside_the_family_is_refused(mod, factory, count):
    """A statistic index the family does not have would leave the output row
    unwritten (the previous row returned as if computed): the factory and the
    kernel selector refuse it instead."""
    with pytest.raises(IndexError):
        getattr(mod, factory)("C", "c", count)
    with pytest.raises(IndexError):
        getattr(mod, factory)("C", "c", -1)
    out = np.full(3, 7.0)
    for bad in (count, -1):
        with pytest.raises(ValueError, match="statistic index"):
            mod._compute_inner_1([np.ones(3)], out, bad, 3)
    assert (out == 7.0).all()


def test_zero_length_rows():
    for name in RATIO_NAMES:
        out = np.array([5.0])
        assert getattr(ra, name)().compute([np.ones(1)], None, None, out, 0) == 0
        assert out[0] == 5.0
