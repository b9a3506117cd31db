"""Cross-sectional z-score, demean, min-max and rank-probability transforms."""

import math

import numpy as np
import pytest

from brindlecap.functions.rotations import _kernels_27 as k
from brindlecap.functions.rotations.latitudinal import normalize as public

from .conftest import INF, NAN, assert_bits_equal, call, canonical, direct

ZSCORE = k.latitudinal_normalize_092871
DEMEAN = k.latitudinal_normalize_8370d0
MINMAX = k.latitudinal_normalize_c7714e
BOUNDED = k.latitudinal_normalize_a546d0
GAUSS = k.latitudinal_normalize_c23251
UNIFORM = k.latitudinal_normalize_45413b
CAUCHY = k.latitudinal_normalize_40e9e7


def present(x):
    return ~np.isnan(x)


def left_sum(values):
    s = 0.0
    for v in values:
        s += v
    return s


def ref_zscore(x):
    ok = present(x)
    v = x[ok].tolist()
    out = np.full(x.size, NAN)
    if len(v) < 2:
        return out
    mean = left_sum(v) / len(v)
    sd = math.sqrt(left_sum([(a - mean) * (a - mean) for a in v]) / (len(v) - 1))
    out[ok] = 0.0 if sd == 0 else [(a - mean) / sd for a in v]
    return out


def ref_demean(x):
    ok = present(x)
    out = np.full(x.size, NAN)
    if ok.any():
        out[ok] = x[ok] - left_sum(x[ok].tolist()) / ok.sum()
    return out


def ref_minmax(x, bounded=False):
    ok = present(x)
    out = np.full(x.size, NAN)
    if not ok.any():
        return out
    lo, hi = x[ok].min(), x[ok].max()
    spread = hi - lo
    if spread == 0:
        out[ok] = 0.0
        return out
    r = (x[ok] - lo) / spread
    out[ok] = np.clip(r, 0.0, 1.0) if bounded else r
    return out


def acklam(p):
    """Acklam's inverse normal approximation, written out independently."""
    a = [-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
         1.383577518672690e+02, -3.066479806614716e+01, 2.506628277459239e+00]
    b = [-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
         6.680131188771972e+01, -1.328068155288572e+01]
    c = [-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
         -2.549732539343734e+00, 4.374664141464968e+00, 2.938163982698783e+00]
    d = [7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
         3.754408661907416e+00]
    if p <= 0:
        return -INF
    if p >= 1:
        return INF
    if p == 0.5:
        return 0.0

    def tail(q):
        return ((((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5])
                / ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1))
    if p < 0.02425:
        return tail(math.sqrt(-2 * math.log(p)))
    if p <= 0.97575:
        q = p - 0.5
        r = q * q
        return ((((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q
                / (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1))
    return -tail(math.sqrt(-2 * math.log(1 - p)))


# scipy (some 60 MB of a process) is imported by the tests that use it, not
# as the file is collected: every test worker collects every file.
def ref_cdf(x, kind, sigma=6.0):
    from scipy.stats import rankdata

    ok = present(x)
    m = int(ok.sum())
    out = np.full(x.size, NAN)
    if m < 2:
        return out
    # Average 0-based place of each tie group: (first + last) / 2.
    avg0 = rankdata(x[ok], method="average") - 1.0
    u = (avg0 * 2 * 0.5 * (m - 2) + (m - 1)) / float(m * (m - 1))
    if kind == "uniform":
        vals = u
    elif kind == "gaussian":
        vals = np.array([acklam(p) * sigma for p in u])
    else:
        vals = np.array([math.tan((p - 0.5) * 3.141592653589793) for p in u])
    out[ok] = vals
    return out


def sample_row(rng, n):
    x = np.round(rng.normal(0, 4, n), 1)
    x[rng.random(n) < 0.15] = NAN
    return x


CASES = [
    (ZSCORE, ref_zscore),
    (DEMEAN, ref_demean),
    (MINMAX, ref_minmax),
    (BOUNDED, lambda x: ref_minmax(x, True)),
    (UNIFORM, lambda x: ref_cdf(x, "uniform")),
    (GAUSS, lambda x: ref_cdf(x, "gaussian")),
    (CAUCHY, lambda x: ref_cdf(x, "cauchy")),
]


@pytest.mark.parametrize("op, ref", CASES, ids=lambda c: getattr(c, "__name__", ""))
@pytest.mark.parametrize("n", [1, 2, 3, 17, 18, 200])
def test_matches_reference(rng, op, ref, n):
    for _ in range(4):
        x = sample_row(rng, n)
        got = direct(op(), x)
        expected = canonical(ref(x))
        if op in (GAUSS, CAUCHY):
            np.testing.assert_allclose(got, expected, rtol=1e-15, atol=0)
            assert np.array_equal(np.isnan(got), np.isnan(expected))
        else:
            assert_bits_equal(got, expected, op.__name__)


@pytest.mark.parametrize("op, x, expected", [
    (ZSCORE, [NAN, 1, 3], [NAN, -0.7071067811865475, 0.7071067811865475]),
    (DEMEAN, [NAN, 1, 3], [NAN, -1, 1]),
    (ZSCORE, [5, 5, 5], [0.0, 0.0, 0.0]),
    (DEMEAN, [5, 5, 5], [0.0, 0.0, 0.0]),
    (MINMAX, [5, 5, 5], [0.0, 0.0, 0.0]),
    (BOUNDED, [5, 5, 5], [0.0, 0.0, 0.0]),
    (ZSCORE, [7.0], [NAN]),
    (DEMEAN, [7.0], [0.0]),
    (MINMAX, [7.0], [0.0]),
    (UNIFORM, [7.0], [NAN]),
    (UNIFORM, [3, 1, 2], [2 / 3, 1 / 3, 0.5]),
    (UNIFORM, [1, 2, 2, 3], [0.25, 0.5, 0.5, 0.75]),
    (UNIFORM, [NAN, 4, NAN, 1], [NAN, 0.5, NAN, 0.5]),
    (UNIFORM, [2.0, 2.0, 2.0], [0.5, 0.5, 0.5]),
    (GAUSS, [2.0, 2.0], [0.0, 0.0]),
    (CAUCHY, [2.0, 2.0, 2.0], [0.0, 0.0, 0.0]),
    (MINMAX, [NAN, NAN], [NAN, NAN]),
])
def test_worked_rows(op, x, expected):
    assert_bits_equal(call(op(), np.array(x, dtype=float)), canonical(expected), op.__name__)


def test_gaussian_and_cauchy_examples():
    got = call(GAUSS(), np.array([3.0, 1.0, 2.0]))
    np.testing.assert_allclose(got, [2.584364, -2.584364, 0.0], atol=1e-6)
    got = call(CAUCHY(), np.array([3.0, 1.0, 2.0]))
    np.testing.assert_allclose(got, [0.577350, -0.577350, 0.0], atol=1e-6)


def test_gaussian_sigma():
    assert GAUSS()._sigma == 6.0
    assert GAUSS(None, "2.5")._sigma == 2.5
    assert GAUSS(sigma=-1)._sigma == -1.0
    zero = call(GAUSS(sigma=0.0), np.array([3.0, 1.0, 2.0]))
    assert np.all(zero == 0.0)
    op = GAUSS()
    op._sigma = 1.0
    np.testing.assert_allclose(call(op, np.array([3.0, 1.0, 2.0]))[0], 2.584364 / 6, atol=1e-6)
    assert GAUSS._param_schema == {"sigma": {"type": "float", "min": 0.0, "default": 6.0}}
    assert list(GAUSS._param_schema["sigma"]) == ["type", "min", "default"]
    with pytest.raises((TypeError, ValueError)):
        GAUSS(sigma="wide")


def test_acklam_inverse_normal_quality():
    """The one inverse-normal of the system stays within Acklam's published
    relative error of the exact quantile."""
    from scipy.stats import norm
    p = np.linspace(1e-6, 1 - 1e-6, 2001)
    x = np.array([2.0, 1.0])
    u = np.array([call(UNIFORM(), x)[0]])
    assert u[0] == 0.5
    approx = np.array([acklam(v) for v in p])
    np.testing.assert_allclose(approx, norm.ppf(p), rtol=1.2e-9, atol=1e-12)


def test_infinities_directly_are_values():
    x = np.array([1.0, INF, -INF, NAN])
    assert_bits_equal(direct(UNIFORM(), x), canonical([0.5, 2 / 3, 1 / 3, NAN]))
    got = direct(MINMAX(), x)
    assert np.isnan(got).all()


class TestBatchDemean:
    def test_rows_equal_operator(self, rng):
        data = np.stack([sample_row(rng, 30) for _ in range(25)])
        data[3] = NAN
        got = k.batch_apply_99c9fb1ae216(data)
        for t in range(data.shape[0]):
            assert_bits_equal(got[t], direct(DEMEAN(), data[t]), f"row {t}")

    @pytest.mark.parametrize("shape", [(0, 4), (4, 0)])
    def test_empty(self, shape):
        assert k.batch_apply_99c9fb1ae216(np.zeros(shape)).shape == shape

    def test_read_only_and_integer(self):
        ro = np.array([[1.0, 2.0, 3.0]])
        ro.setflags(write=False)
        assert_bits_equal(k.batch_apply_99c9fb1ae216(ro).ravel(), [-1.0, 0.0, 1.0])
        assert_bits_equal(k.batch_apply_99c9fb1ae216(data=[[1, 2, 3]]).ravel(), [-1.0, 0.0, 1.0])

    @pytest.mark.parametrize("data", [np.zeros(3), np.zeros((1, 2, 3))])
    def test_non_matrix(self, data):
        with pytest.raises(ValueError, match="^latitudinal_normalize_8370d0 batch input must be a "
                                             "2D matrix$"):
            k.batch_apply_99c9fb1ae216(data)

    def test_public_path(self):
        assert public.batch_apply_99c9fb1ae216 is k.batch_apply_99c9fb1ae216
        assert public.latitudinal_normalize_8370d0 is DEMEAN


def test_zero_length_row_writes_nothing():
    for op, _ in CASES:
        out = np.array([7.0])
        assert op().compute([np.array([1.0])], [np.zeros(1, np.uint8)], np.zeros(1, np.uint8),
                            out, 0) == 0
        assert out[0] == 7.0
