"""Liquidity normalisations: tier rescaling, bucket demeaning and the bucket
target-gross profile."""

import importlib
import sys
import types

import numpy as np
import pytest

from .conftest import NAN, Context, assert_bits_equal, call, canonical

_DEPTHBIN = "brindlecap.functions.shared_utils._depthbin"
try:
    importlib.import_module(_DEPTHBIN)
    HAVE_DEPTHBIN = True
except ImportError:
    # The liquidity-bucket module of the PnL engines is imported by this
    # module at load; where it is not built, a stand-in that cannot be called
    # lets the two operators that do not use it be tested.
    HAVE_DEPTHBIN = False
    standin = types.ModuleType(_DEPTHBIN)

    def _absent(*args, **kwargs):
        raise RuntimeError("liquidity-bucket module not built")

    standin.compute_depthbin_weights = _absent
    standin.make_bucket_target_gross = _absent
    sys.modules[_DEPTHBIN] = standin

from brindlecap.functions.rotations import _kernels_24 as k  # noqa: E402
from brindlecap.functions.rotations.latitudinal import normalisation as public  # noqa: E402

TIERS = k.latitudinal_normalisation_d5b00b
DEMEAN = k.latitudinal_normalisation_e183cc


def tiers_op(tiers=None):
    return TIERS(tiers=tiers)


@pytest.mark.parametrize("tiers, w, r, expected", [
    (None, [1, -3, NAN, 2], [0.5, 0.1, 0.2, 0.9], [1 / 6, -0.5, NAN, 1 / 3]),
    (None, [1, -3, 2, 4], [0.5, NAN, 0.2, 0.9], [1 / 7, NAN, 2 / 7, 4 / 7]),
    (None, [-2.0], [1.0], [-1.0]),
    (None, [0.0], [1.0], [0.0]),
    ([{"percent": 0.25, "weight": 0.5}], [1, 2, 3, 4], [4, 3, 2, 1], [1 / 12, 1 / 6, 1 / 4, 1 / 2]),
    ([{"percent": 0.5, "weight": 0.7}, {"percent": 0.5, "weight": 0.3}], [1, 1, 1, 1],
     [1, 2, 2, 3], [0.7 / 3, 0.7 / 3, 0.7 / 3, 0.3]),
    ([{"percent": 0.5, "weight": 0.7}, {"percent": 0.5, "weight": 0.3}], [1, 1, 1, 1],
     [2, 2, 2, 2], [0.175] * 4),
    ([{"percent": 0.0, "weight": 0.5}, {"percent": 0.5, "weight": 0.5}], [1, 3], [1, 2],
     [0.25, 0.75]),
    ([], [1, 3], [1, 2], [0.25, 0.75]),
    ([{"percent": "0.5", "weight": 0.6}, {"percent": 0.5, "weight": 0.4}], [0, 0, 3, 4],
     [1, 2, 3, 4], [0, 0, 0.4 * 3 / 7, 0.4 * 4 / 7]),
])
def test_tier_rows(tiers, w, r, expected):
    got = call(tiers_op(tiers), np.array(w, float), np.array(r, float))
    np.testing.assert_allclose(got, expected, rtol=1e-15)
    assert np.array_equal(np.isnan(got), np.isnan(np.array(expected, float)))


def test_tiers_taking_more_than_the_whole_leave_the_remainder_flat():
    """Tier weights of 0.6 + 0.6 would leave the remainder a target of -0.2,
    turning its positions around; the remainder gets no share instead."""
    tiers = [{"percent": 0.2, "weight": 0.6}, {"percent": 0.2, "weight": 0.6}]
    x = np.array([1.0, 2, 3, 4, 5])
    got = call(tiers_op(tiers), x, x)
    assert_bits_equal(got, [0.6, 0.6, 0.0, 0.0, 0.0])
    assert (np.sign(got) >= 0).all()


def test_tier_ceiling_in_double_precision():
    n = 100
    w = np.ones(n)
    r = np.arange(n, dtype=float)
    got = call(tiers_op([{"percent": 0.07, "weight": 0.8}]), w, r)
    assert np.count_nonzero(got == 0.1) == 8  # 100 * 0.07 is just above 7


def test_tier_attributes_and_errors():
    op = tiers_op()
    assert op._tiers == [{"percent": 1.0, "weight": 1.0}]
    assert op._tier_percent.dtype == np.float64 and op._tier_weight.tolist() == [1.0]
    assert op._rank_scratch.size == 0 and op._idx_scratch.dtype == np.intp
    with pytest.raises(KeyError):
        tiers_op([{"percent": 0.5}])
    with pytest.raises(TypeError):
        tiers_op(5)


@pytest.mark.parametrize("cls", [DEMEAN, k.latitudinal_normalisation_e54edd])
@pytest.mark.parametrize("buckets, w, g, expected", [
    (2, [1, 2, 3, 4, 5], [5, 4, 3, 2, 1], [-0.5, 0.5, -1, 0, 1]),
    (2, [1, 1, 3, 5], [1, 2, 2, 3], [-2 / 3, -2 / 3, 4 / 3, 0]),
    (3, [1, 2, 3, 4], [1, 1, 1, 1], [-1.5, -0.5, 0.5, 1.5]),
    (3, [1, 2, 3, 4, 5, 6, 7], [1, 2, 3, 4, 5, 6, 7], [-1, 0, 1, -0.5, 0.5, -0.5, 0.5]),
    (10, [1, 2, 3, 4, 5], [1, 2, 3, 4, 5], [0, 0, 0, 0, 0]),
    (1, [1, 2, 3], [1, NAN, 2], [-1, 2, 1]),
    (1, [1, NAN, 3], [NAN, NAN, NAN], [1, NAN, 3]),
])
def test_bucket_demean_rows(cls, buckets, w, g, expected):
    got = cls(n_buckets=buckets)(np.array(w, float), np.array(g, float))
    np.testing.assert_allclose(got, expected, rtol=1e-15, atol=1e-15)
    assert np.array_equal(np.isnan(got), np.isnan(np.array(expected, float)))


def test_bucket_demean_universe_and_parameters(rng):
    w, g = rng.normal(size=8), rng.normal(size=8)
    universe = np.ones((1, 8), bool)
    universe[0, 3] = False
    got = DEMEAN(n_buckets=2)(w, g, context=Context(universe, 0))
    assert np.isnan(got[3])
    inside = np.delete(np.arange(8), 3)
    order = inside[np.argsort(g[inside], kind="stable")]
    lo, hi = order[:4], order[4:]
    np.testing.assert_allclose(got[lo], w[lo] - w[lo].mean(), atol=1e-15)
    np.testing.assert_allclose(got[hi], w[hi] - w[hi].mean(), atol=1e-15)
    for given, stored in ((0, 1), (-3, 1), (0.5, 1), (2.9, 2), ("4", 4)):
        assert DEMEAN(n_buckets=given).n_buckets == stored
    with pytest.raises(TypeError):
        DEMEAN(n_buckets=None)
    assert DEMEAN.batch_reference is None


@pytest.mark.skipif(not HAVE_DEPTHBIN, reason="liquidity-bucket module not built here")
def test_target_gross_profile():
    op = k.latitudinal_normalisation_7c86a5()
    np.testing.assert_allclose(op.target_bucket_gross,
                               [0.6, 0.4 * 8 / 15, 0.4 * 4 / 15, 0.4 * 2 / 15, 0.4 / 15])
    got = op(np.array([1.0, -1, 2, -2, 4]), np.array([50.0, 40, 30, 20, 10]))
    np.testing.assert_allclose(got, [0.6, -0.21333333, 0.10666667, -0.05333333, 0.02666667],
                               rtol=1e-6)
    got = k.latitudinal_normalisation_7c86a5()(np.arange(1.0, 8), np.arange(7.0, 0, -1))
    np.testing.assert_allclose(got, [0.2, 0.4, 0.09143, 0.12190, 0.10667, 0.05333, 0.02667],
                               atol=1e-5)
    with pytest.raises(ValueError, match=r"^top_bucket_weight must lie in \(0, 1\]; got 1.5$"):
        k.latitudinal_normalisation_7c86a5(top_bucket_weight=1.5)


@pytest.mark.skipif(not HAVE_DEPTHBIN, reason="liquidity-bucket module not built here")
def test_target_gross_none_settings_take_the_class_defaults():
    # The function store passes its null defaults through as None; that must build
    # the default profile, not fail on the conversion.
    op = k.latitudinal_normalisation_7c86a5(bucket_count=None, tail_shape=None, tail_decay=None)
    assert (op.bucket_count, op.tail_shape, op.tail_decay) == (5, "exponential", 0.5)
    np.testing.assert_array_equal(op.target_bucket_gross,
                                  k.latitudinal_normalisation_7c86a5().target_bucket_gross)
    assert k.latitudinal_normalisation_7c86a5(bucket_count=5.9).bucket_count == 5
    with pytest.raises(ValueError):
        k.latitudinal_normalisation_7c86a5(bucket_count="five")


def test_module_layout():
    assert k.DEFAULT_BUCKET_COUNT == 5 and k.DEFAULT_TAIL_SHAPE == "exponential"
    assert k.latitudinal_normalisation_e54edd.__bases__ == (DEMEAN,)
    assert DEMEAN.__bases__ == (k._DefaultContextRotation,)
    assert TIERS.__bases__ == (k.RotationBase,)
    assert public.latitudinal_normalisation_d5b00b is TIERS
    assert_bits_equal(canonical(DEMEAN()(np.array([1.0, 3.0]), np.array([0.0, 0.0]))), [-1.0, 1.0])
