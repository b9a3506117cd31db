"""Cross-sectional clips: side-gross cap, cap by side, extreme-deviation
limit, two- and one-tailed percentile trims, and the whole-matrix cap."""

import math

import numpy as np
import pytest

from brindlecap.functions.rotations import _kernels_14 as k
from brindlecap.functions.rotations.latitudinal import clip as public

from .conftest import INF, NAN, assert_bits_equal, call, canonical, direct


def ref_clip(x, limit):
    ok = ~np.isnan(x)
    out = np.full(x.size, NAN)
    if not ok.any():
        return out
    s = l = 0.0
    for v in x[ok]:
        if v < 0:
            s += v
        elif v > 0:
            l += v
    lo, hi = s * limit, l * limit
    for i in np.nonzero(ok)[0]:
        v = x[i]
        out[i] = lo if v < lo else hi if v > hi else v
    return out


def ref_clip_by_side(x, long_, short):
    out = np.full(x.size, NAN)
    ok = ~np.isnan(x)
    if not ok.any():
        return out
    valid = x[ok]
    lo = valid[valid < 0.0].sum() * short
    hi = valid[valid > 0.0].sum() * long_
    out[ok] = np.minimum(np.maximum(valid, lo), hi)
    return out


def ref_extreme(x, kk):
    ok = ~np.isnan(x)
    v = x[ok].tolist()
    m = len(v)
    if m == 0:
        return np.full(x.size, NAN)
    if m == 1:
        return x.copy()
    s = 0.0
    for a in v:
        s += a
    mean = s / m
    q = 0.0
    for a in v:
        q += (a - mean) * (a - mean)
    sd = math.sqrt(q / (m - 1))
    lo, hi = mean - sd * kk, sd * kk + mean
    out = np.full(x.size, NAN)
    for i in np.nonzero(ok)[0]:
        a = x[i]
        out[i] = lo if a < lo else hi if a > hi else a
    return out


def nearest(v, q):
    m = len(v)
    pos = (m - 1) * q
    kk = int(pos)
    f = pos - kk
    if f > 0.5 or (f == 0.5 and kk % 2 == 1):
        kk += 1
    return v[max(0, min(kk, m - 1))]


def linear_blend(v, q):
    m = len(v)
    pos = (m - 1) * q
    a = math.floor(pos)
    frac = pos - a
    if frac == 0 or a >= m - 1:
        return v[a]
    return v[a] * (1 - frac) + frac * v[a + 1]


def ref_both(x, p, rule, treatment):
    ok = ~np.isnan(x)
    out = np.full(x.size, NAN)
    if not ok.any():
        return out
    v = sorted(x[ok].tolist())
    f = linear_blend if rule == "linear" else nearest
    lo, hi = f(v, p), f(v, 1.0 - p)
    for i in np.nonzero(ok)[0]:
        a = x[i]
        if treatment == "clip":
            out[i] = lo if a < lo else hi if a > hi else a
        elif lo <= a <= hi:
            out[i] = a
    return out


def ref_one(x, p, rule, mode, side):
    ok = ~np.isnan(x)
    out = np.full(x.size, NAN)
    if not ok.any():
        return out
    v = np.sort(x[ok])
    m = v.size
    if rule == "linear":
        pos = p * (m - 1)
        lo = int(pos)
        hi = min(lo + 1, m - 1)
        frac = pos - lo
        bound = v[lo] * (1.0 - frac) + v[hi] * frac
    else:
        bound = v[max(0, min(int(np.round(p * (m - 1))), m - 1))]
    greater = side == "greater"
    if mode == "remove":
        keep = ok & ((x <= bound) if greater else (x >= bound))
        return np.where(keep, x, NAN)
    if mode == "clip":
        out = x.copy()
        hit = ok & ((x > bound) if greater else (x < bound))
        out[hit] = bound
        out[~ok] = NAN
        return out
    keep = ok & ((x >= bound) if greater else (x <= bound))
    return np.where(keep, x, NAN)


def row(rng, n):
    x = np.round(rng.normal(0, 5, n), 1) + 0.0
    x[rng.random(n) < 0.15] = NAN
    return x


SIZES = [1, 2, 5, 17, 18, 40, 300]


@pytest.mark.parametrize("n", SIZES)
def test_caps_match_reference(rng, n):
    for _ in range(4):
        x = row(rng, n)
        for limit in (0.01, 0.2, 1.0, 0.0, -0.3):
            assert_bits_equal(direct(k.latitudinal_clip_9953dd(max_limit=limit), x),
                              canonical(ref_clip(x, limit)), "clip")
            assert_bits_equal(direct(k.latitudinal_clip_ff5191(None, limit, 0.3), x),
                              canonical(ref_clip_by_side(x, limit, 0.3)), "by side")
        for kk in (0.0, 0.5, 1.5, 6.0):
            assert_bits_equal(direct(k.latitudinal_clip_4225f7(k=kk), x),
                              canonical(ref_extreme(x, kk)), "extreme")


BOTH = {
    "latitudinal_clip_1e8349": ("linear", "remove"),
    "latitudinal_clip_c2e3ed": ("nearest", "remove"),
    "latitudinal_clip_e6dc5d": ("linear", "clip"),
    "latitudinal_clip_226fc7": ("nearest", "clip"),
    "latitudinal_clip_3d9407": ("linear", "retain"),
    "latitudinal_clip_3276c9": ("nearest", "retain"),
}


@pytest.mark.parametrize("name", list(BOTH))
@pytest.mark.parametrize("n", SIZES)
def test_two_sided_match_reference(rng, name, n):
    rule, treatment = BOTH[name]
    for p in (0.0, 0.05, 0.1, 0.25, 0.5, 0.7):
        x = row(rng, n)
        got = direct(getattr(k, name)(p=p), x)
        assert_bits_equal(got, canonical(ref_both(x, p, rule, treatment)), name)


ONE = {
    "latitudinal_clip_7869cc": ("remove", "linear", "greater", 0.95),
    "latitudinal_clip_919b3d": ("remove", "nearest", "greater", 0.95),
    "latitudinal_clip_1e83f0": ("remove", "linear", "lesser", 0.05),
    "latitudinal_clip_9678a5": ("remove", "nearest", "lesser", 0.05),
    "latitudinal_clip_e3e4ce": ("clip", "linear", "greater", 0.95),
    "latitudinal_clip_699e2f": ("clip", "nearest", "greater", 0.95),
    "latitudinal_clip_afb742": ("clip", "linear", "lesser", 0.05),
    "latitudinal_clip_2052e2": ("clip", "nearest", "lesser", 0.05),
    "latitudinal_clip_4e3194": ("retain", "linear", "greater", 0.95),
    "latitudinal_clip_494037": ("retain", "nearest", "greater", 0.95),
    "latitudinal_clip_82468c": ("retain", "linear", "lesser", 0.05),
    "latitudinal_clip_4576cc": ("retain", "nearest", "lesser", 0.05),
}


@pytest.mark.parametrize("name", list(ONE))
@pytest.mark.parametrize("n", SIZES)
def test_one_sided_match_reference(rng, name, n):
    mode, rule, side, default = ONE[name]
    cls = getattr(k, name)
    assert (cls._mode, cls._method, cls._side, cls._default_p) == (mode, rule, side, default)
    assert cls()._p == default
    for p in (0.0, 0.1, 0.5, 0.9, 1.0, default):
        x = row(rng, n)
        got = direct(cls(p=p), x)
        assert_bits_equal(got, canonical(ref_one(x, p, rule, mode, side)), name)


ROW7 = np.array([5, NAN, 1, 3, 2, 4, 10], dtype=float)


@pytest.mark.parametrize("name, expected", [
    ("latitudinal_clip_1e8349", [5, NAN, NAN, 3, 2, 4, NAN]),
    ("latitudinal_clip_3d9407", [5, NAN, NAN, 3, 2, 4, NAN]),
    ("latitudinal_clip_e6dc5d", [5, NAN, 1.5, 3, 2, 4, 7.5]),
    ("latitudinal_clip_c2e3ed", [5, NAN, 1, 3, 2, 4, NAN]),
    ("latitudinal_clip_226fc7", [5, NAN, 1, 3, 2, 4, 5]),
])
def test_two_sided_worked_example(name, expected):
    assert_bits_equal(call(getattr(k, name)(p=0.1), ROW7), canonical(expected), name)


@pytest.mark.parametrize("name, p, expected", [
    ("latitudinal_clip_7869cc", 0.9, [5, NAN, 1, 3, 2, 4, NAN]),
    ("latitudinal_clip_e3e4ce", 0.9, [5, NAN, 1, 3, 2, 4, 7.5]),
    ("latitudinal_clip_4e3194", 0.9, [NAN, NAN, NAN, NAN, NAN, NAN, 10]),
    ("latitudinal_clip_919b3d", 0.9, [5, NAN, 1, 3, 2, 4, NAN]),
    ("latitudinal_clip_699e2f", 0.9, [5, NAN, 1, 3, 2, 4, 5]),
    ("latitudinal_clip_494037", 0.9, [5, NAN, NAN, NAN, NAN, NAN, 10]),
    ("latitudinal_clip_1e83f0", 0.1, [5, NAN, NAN, 3, 2, 4, 10]),
    ("latitudinal_clip_afb742", 0.1, [5, NAN, 1.5, 3, 2, 4, 10]),
    ("latitudinal_clip_82468c", 0.1, [NAN, NAN, 1, NAN, NAN, NAN, NAN]),
])
def test_one_sided_worked_example(name, p, expected):
    assert_bits_equal(call(getattr(k, name)(p=p), ROW7), canonical(expected), name)


@pytest.mark.parametrize("x, limit, expected", [
    ([100, 1, 1, -50, -50, NAN], 0.01, [1.02, 1, 1, -1, -1, NAN]),
    ([2.0] * 50, 0.01, [1.0] * 50),
    ([0.5] * 200, 0.01, [0.5] * 200),
    ([3.0, -2.0, 0.0], 0.0, [0.0, 0.0, 0.0]),
])
def test_clip_worked_rows(x, limit, expected):
    got = call(k.latitudinal_clip_9953dd(max_limit=limit), np.array(x, float))
    np.testing.assert_allclose(got, expected, rtol=1e-15)


def test_clip_by_side_and_extreme_examples():
    got = call(k.latitudinal_clip_ff5191(max_limit_long=0.5, max_limit_short=0.01),
               np.array([100.0, 1, 1, -50, -50]))
    assert_bits_equal(got, [51.0, 1, 1, -1, -1])
    x = np.zeros(1001)
    x[0] = 1000.0
    got = call(k.latitudinal_clip_4225f7(), x)
    assert got[0] == pytest.approx(190.64, abs=0.01) and (got[1:] == 0).all()
    assert_bits_equal(call(k.latitudinal_clip_4225f7(k=0), np.array([1.0, 3.0])), [2.0, 2.0])
    # With the default k no row of 37 or fewer values changes.
    x = np.r_[np.zeros(36), 1e6]
    assert_bits_equal(call(k.latitudinal_clip_4225f7(), x), x)


def test_percentile_alias_and_bad_levels():
    op = k.latitudinal_clip_7869cc(p=0.2, percentile=0.3)
    assert op._p == 0.3
    for bad, exc in ((NAN, ValueError), (INF, OverflowError)):
        op = k.latitudinal_clip_7869cc(p=bad)
        out = np.zeros(3)
        with pytest.raises(exc):
            op.compute([np.array([1.0, 2.0, 3.0])], [None], None, out, 3)
        assert np.isnan(out).all()
        # A row without values has no bound to find.
        op.compute([np.full(3, NAN)], [None], None, out, 3)


@pytest.mark.parametrize("p", [-3.0, 7.0, NAN])
def test_levels_outside_unit_interval_stay_inside_the_values(p):
    x = np.array([1.0, 2.0, 3.0, NAN])
    for name in BOTH:
        got = direct(getattr(k, name)(p=p), x)
        assert got.shape == (4,) and np.isnan(got[3])


class TestBatchClip:
    def test_worked(self):
        m = np.array([[100, 1, 1, -50, -50, NAN]])
        np.testing.assert_allclose(k.batch_apply_355594a2d2f2(m, 0.01),
                                   [[1.02, 1, 1, -1, -1, NAN]], rtol=1e-15)
        np.testing.assert_allclose(k.batch_apply_355594a2d2f2(m), [[5.1, 1, 1, -5, -5, NAN]],
                                   rtol=1e-15)

    def test_rows_equal_operator_and_infinities(self, rng):
        data = np.stack([row(rng, 30) for _ in range(20)])
        data[2] = NAN
        got = k.batch_apply_355594a2d2f2(data, max_limit="0.02")
        for t in range(data.shape[0]):
            assert_bits_equal(got[t], direct(k.latitudinal_clip_9953dd(max_limit=0.02), data[t]))
        got = k.batch_apply_355594a2d2f2(np.array([[INF, 5.0, -1.0, -3.0]]), 0.1)
        assert got[0, 0] == INF and got[0, 1] == 5.0 and got[0, 3] == pytest.approx(-0.4)

    @pytest.mark.parametrize("data", [np.zeros(4), np.zeros((1, 1, 1))])
    def test_non_matrix(self, data):
        with pytest.raises(ValueError, match="^latitudinal_clip_9953dd batch input must be a 2D "
                                             "matrix$"):
            k.batch_apply_355594a2d2f2(data)

    def test_empty_read_only_integer(self):
        assert k.batch_apply_355594a2d2f2(np.zeros((0, 3))).shape == (0, 3)
        ro = np.array([[1.0, -1.0]])
        ro.setflags(write=False)
        assert_bits_equal(k.batch_apply_355594a2d2f2(ro, 1.0).ravel(), [1.0, -1.0])
        assert k.batch_apply_355594a2d2f2([[1, 2]]).dtype == np.float64

    def test_public_path(self):
        assert public.batch_apply_355594a2d2f2 is k.batch_apply_355594a2d2f2
        assert public.latitudinal_clip_9953dd is k.latitudinal_clip_9953dd


def test_class_layout():
    base = k._LatitudinalOneSidePercentile
    assert not hasattr(base, "_name") or "_name" not in vars(base)
    assert k.latitudinal_clip_2052e2.__bases__ == (base,)
    assert set(vars(k.latitudinal_clip_2052e2)) >= {"_name", "_mode", "_method", "_side",
                                                    "_default_p"}
    assert "compute" not in vars(k.latitudinal_clip_2052e2)
    assert k.latitudinal_clip_9953dd()._max_limit == 0.01
    with pytest.raises((TypeError, ValueError)):
        k.latitudinal_clip_1e8349(p="x")


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "batch_apply_355594a2d2f2() takes at least 1 positional argument (0 given)"),
    (([[1.0]], 0.1, 3), {}, "batch_apply_355594a2d2f2() takes at most 2 positional arguments "
                            "(3 given)"),
    (([[1.0]],), {"limit": 1}, "batch_apply_355594a2d2f2() got an unexpected keyword argument "
                               "'limit'"),
    (([[1.0]],), {"data": 1}, "batch_apply_355594a2d2f2() got multiple values for keyword "
                              "argument 'data'"),
])
def test_batch_clip_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as err:
        k.batch_apply_355594a2d2f2(*args, **kwargs)
    assert str(err.value) == message
