"""Cross-sectional regression statistics and factor neutralisation."""

import math
import sys
import types

import numpy as np
import pytest

from brindlecap.functions.rotations import _kernels_19 as k
from brindlecap.functions.rotations.latitudinal import regression as public
from brindlecap.functions.shared_utils import _factor_neutralize_helper as helper

from .conftest import INF, NAN, Context, assert_bits_equal, call, canonical, direct


def ref_stats(y, x):
    ok = ~np.isnan(y) & ~np.isnan(x)
    yv, xv = y[ok].tolist(), x[ok].tolist()
    c = len(yv)
    if c < 2:
        return ok, None
    sy = sx = 0.0
    for a, b in zip(yv, xv):
        sy += a
        sx += b
    my, mx = sy / c, sx / c
    sxy = sxx = syy = 0.0
    for a, b in zip(yv, xv):
        dx, dy = b - mx, a - my
        sxy += dx * dy
        sxx += dx * dx
        syy += dy * dy
    cov, vx, vy = sxy / (c - 1), sxx / (c - 1), syy / (c - 1)
    return ok, dict(cov=cov, vx=vx, vy=vy, my=my, mx=mx)


def ref_reg(name, y, x):
    out = np.full(y.size, NAN)
    ok = ~np.isnan(y) & ~np.isnan(x)
    if name in ("map", "orth"):
        if ok.sum() < 2:
            return out
        sxy = sxx = 0.0
        for a, b in zip(y[ok].tolist(), x[ok].tolist()):
            sxy += b * a
            sxx += b * b
        for i in np.nonzero(ok)[0]:
            if sxx == 0:
                out[i] = 0.0 if name == "map" else y[i]
            else:
                cc = sxy / sxx
                out[i] = cc * x[i] if name == "map" else y[i] - cc * x[i]
        return out
    ok, s = ref_stats(y, x)
    if s is None:
        return out
    if name == "cov":
        out[ok] = s["cov"]
        return out
    if name == "corr":
        d = math.sqrt(s["vx"]) * math.sqrt(s["vy"])
        if d != 0:
            out[ok] = s["cov"] / d
        return out
    if s["vx"] == 0:
        return out
    beta = s["cov"] / s["vx"]
    alpha = s["my"] - s["mx"] * beta
    if name == "beta":
        out[ok] = beta
    elif name == "alpha":
        out[ok] = alpha
    elif name == "r2":
        if s["vy"] != 0:
            out[ok] = (s["cov"] * s["cov"]) / (s["vy"] * s["vx"])
    else:
        for i in np.nonzero(ok)[0]:
            fit = beta * x[i] + alpha
            out[i] = fit if name == "yest" else y[i] - fit
    return out


CLASSES = {
    "cov": k.latitudinal_regression_63d4e1,
    "corr": k.latitudinal_regression_669b43,
    "beta": k.latitudinal_regression_3692f7,
    "alpha": k.latitudinal_regression_038cfc,
    "yest": k.latitudinal_regression_737eba,
    "err": k.latitudinal_regression_3d1240,
    "r2": k.latitudinal_regression_71e823,
    "orth": k.latitudinal_regression_8695c1,
    "map": k.latitudinal_regression_1fcf1e,
}


@pytest.mark.parametrize("name", list(CLASSES))
@pytest.mark.parametrize("n", [1, 2, 3, 10, 250])
def test_statistics_match_reference(rng, name, n):
    for _ in range(5):
        y = np.round(rng.normal(0, 2, n), 2)
        x = np.round(rng.normal(0, 2, n), 2)
        y[rng.random(n) < 0.1] = NAN
        x[rng.random(n) < 0.1] = NAN
        assert_bits_equal(direct(CLASSES[name](), y, x), canonical(ref_reg(name, y, x)), name)


Y = np.array([1.0, 3.0, 2.0, 5.0])
X = np.array([1.0, 2.0, 3.0, NAN])


@pytest.mark.parametrize("name, expected", [
    ("cov", [0.5, 0.5, 0.5, NAN]),
    ("corr", [0.5, 0.5, 0.5, NAN]),
    ("beta", [0.5, 0.5, 0.5, NAN]),
    ("alpha", [1, 1, 1, NAN]),
    ("r2", [0.25, 0.25, 0.25, NAN]),
    ("yest", [1.5, 2, 2.5, NAN]),
    ("err", [-0.5, 1, -0.5, NAN]),
    ("map", [13 / 14, 26 / 14, 39 / 14, NAN]),
    ("orth", [1 - 13 / 14, 3 - 26 / 14, 2 - 39 / 14, NAN]),
])
def test_worked_example(name, expected):
    assert_bits_equal(call(CLASSES[name](), Y, X), canonical(expected), name)


def test_degenerate_rows():
    # Constant y: correlation and r2 NaN, slope 0, intercept 4.
    y, x = np.array([4.0, 4, 4]), np.array([1.0, 2, 4])
    assert np.isnan(call(CLASSES["corr"](), y, x)).all()
    assert np.isnan(call(CLASSES["r2"](), y, x)).all()
    assert (call(CLASSES["beta"](), y, x) == 0).all()
    assert (call(CLASSES["alpha"](), y, x) == 4).all()
    # Exactly constant x: covariance 0, the line undefined.
    x2 = np.array([2.0, 2, 2])
    assert (call(CLASSES["cov"](), y, x2) == 0).all()
    for name in ("corr", "beta", "alpha", "yest", "err", "r2"):
        assert np.isnan(call(CLASSES[name](), y, x2)).all(), name
    # Constant x of 0.1: the rounded mean leaves a tiny variance, no tolerance.
    assert not np.isnan(call(CLASSES["beta"](), np.array([1.0, 2, 3]), np.full(3, 0.1))).any()
    # Zero x: the maps give 0 and y.
    z = np.zeros(3)
    assert (call(CLASSES["map"](), y, z) == 0).all()
    assert_bits_equal(call(CLASSES["orth"](), y, z), y)
    # One valid pair: NaN everywhere.
    for cls in CLASSES.values():
        assert np.isnan(call(cls(), np.array([1.0, NAN]), np.array([2.0, 3.0]))).all()


def test_output_beyond_n_untouched():
    out = np.full(5, 9.0)
    op = CLASSES["cov"]()
    assert op.compute([Y, np.array([1.0, 2, 3, 4])], [None, None], None, out, 4) == 0
    assert out[4] == 9.0


# ---------------------------------------------------------------- projection


def lstsq_residual(signal, loadings, active):
    out = np.full(signal.size, NAN)
    a = np.asarray(active, bool)
    coef, *_ = np.linalg.lstsq(loadings[a], signal[a], rcond=None)
    out[a] = signal[a] - loadings[a] @ coef
    return out


@pytest.mark.parametrize("k_factors", [1, 2, 5])
def test_projection_matches_least_squares(rng, k_factors):
    n = 60
    s = rng.normal(size=n)
    L = rng.normal(size=(n, k_factors))
    active = rng.random(n) > 0.2
    got = helper.project_orthogonal_to_factors(s, L, active)
    np.testing.assert_allclose(got, lstsq_residual(s, L, active), atol=1e-12)
    assert np.isnan(got[~active]).all()
    # The residual is orthogonal to every factor over the active rows.
    assert np.abs(L[active].T @ got[active]).max() < 1e-10


def test_projection_rank_deficient_and_zero_columns(rng):
    n = 30
    s = rng.normal(size=n)
    f = rng.normal(size=n)
    L = np.column_stack([f, 2 * f, np.zeros(n)])
    active = np.ones(n, bool)
    got = helper.project_orthogonal_to_factors(s, L, active)
    np.testing.assert_allclose(got, lstsq_residual(s, f[:, None], active), atol=1e-12)


def test_projection_refuses_mismatched_shapes():
    with pytest.raises(ValueError):
        helper.project_orthogonal_to_factors(np.zeros(3), np.zeros((4, 1)), np.ones(3, bool))
    with pytest.raises(ValueError):
        helper.project_orthogonal_to_factors(np.zeros(3), np.zeros((3, 1)), np.ones(2, bool))


# ---------------------------------------------------------------- neutralisation

NEUTRAL = [k.latitudinal_regression_a090ca, k.latitudinal_regression_cb24e7,
           k.latitudinal_regression_97195c]


@pytest.mark.parametrize("cls", NEUTRAL)
def test_two_inputs_without_context(rng, cls):
    s = rng.normal(size=20)
    f = rng.normal(size=20)
    s[3] = NAN
    f[5] = NAN
    got = cls()(s, f)
    active = ~np.isnan(s) & ~np.isnan(f)
    expected = lstsq_residual(s, f[:, None], active)
    np.testing.assert_allclose(got, expected, atol=1e-12)


def test_two_inputs_with_universe():
    s = np.array([1.0, 2.0, 3.0, 4.0])
    f = np.array([1.0, 1.0, 2.0, 1.0])
    ctx = Context(np.array([[True, False, True, True]]), 0)
    got = k.latitudinal_regression_a090ca()(s, f, context=ctx)
    assert np.isnan(got[1])
    active = np.array([True, False, True, True])
    np.testing.assert_allclose(got[active], lstsq_residual(s, f[:, None], active)[active],
                               atol=1e-12)


def test_no_active_instrument_paths():
    """Two inputs: the signal passes through where it is finite and in the
    universe (a row with no loading has no factor part to remove). Three or
    more inputs: a row of NaN. Neither imports the projection."""
    s = np.array([1.0, INF, 3.0])
    saved = s.copy()
    real = sys.modules.get("brindlecap.functions.shared_utils._factor_neutralize_helper")
    sys.modules["brindlecap.functions.shared_utils._factor_neutralize_helper"] = types.ModuleType(
        "absent")
    try:
        got = k.latitudinal_regression_a090ca()(s, np.full(3, NAN))
        assert_bits_equal(got, canonical([1.0, NAN, 3.0]))
        got = k.latitudinal_regression_a090ca()(s, np.ones(3), np.full(3, NAN))
        assert np.isnan(got).all() and got.shape == (3,)
        with pytest.raises(AttributeError):
            k.latitudinal_regression_a090ca()(s, np.ones(3))
    finally:
        sys.modules["brindlecap.functions.shared_utils._factor_neutralize_helper"] = real
    assert_bits_equal(s, saved)


def test_multi_input_path(rng):
    n = 25
    s = rng.normal(size=n)
    f1, f2 = rng.normal(size=n), rng.normal(size=n)
    s[0] = INF
    f2[4] = NAN
    got = k.latitudinal_regression_97195c()(s, f1, f2)
    active = np.isfinite(s) & np.isfinite(f1) & np.isfinite(f2)
    expected = helper.project_orthogonal_to_factors(s, np.column_stack([f1, f2]), active)
    assert_bits_equal(got, expected)
    # Inactive instruments (not finite, or outside the universe) come out NaN.
    assert np.isnan(got[0]) and np.isnan(got[4])
    universe = np.ones((3, n), bool)
    universe[2, 7] = False
    got = k.latitudinal_regression_a090ca()(s, f1, f2, context=Context(universe, 2))
    assert np.isnan(got[7]) and not np.isnan(got[8])


def test_one_input_is_refused_with_own_name():
    from brindlecap.functions._rotation_errors import RotationArityError
    with pytest.raises(RotationArityError,
                       match="^Rotation 'latitudinal_regression_97195c' expects 2 data args, "
                             "got 1$"):
        k.latitudinal_regression_97195c()(np.ones(3))


def test_module_layout():
    dcr = k._DefaultContextRotation
    assert k.latitudinal_regression_a090ca.__bases__ == (dcr,)
    assert k.latitudinal_regression_cb24e7.__bases__ == (k.latitudinal_regression_a090ca,)
    assert k.latitudinal_regression_a090ca.batch_reference is None
    assert "_name" not in vars(dcr)
    assert public.latitudinal_regression_a090ca is k.latitudinal_regression_a090ca
    assert k.SimpleNamespace is types.SimpleNamespace
